"""The checks and conversions of arguments, one rule for each kind.

Arrays are real; a call takes them in the floating type JAX gives their
mix (``call_dtype``: float64 or float32, which the library widens to float64
and its results are rounded back to); options are Python or NumPy scalars
of the right kind, checked while tracing so that a mistake is named before
anything runs; methods go by name or by the library's number.
"""

from __future__ import annotations

import numbers
import operator
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

# The methods by name, in the library's numbering.
METHODS = {"das": 0, "pdal": 1, "ipm": 2}
# "auto" picks das up to this many variables and ipm above, and ipm for a
# relaxation: from bench/run_methods.py (the README's table), where das is
# fastest or level on every family up to n = 30 and ipm has the best
# geometric mean over the families from n = 100 on.
AUTO_DAS_LIMIT = 50

# The tolerances of solve_qp: a residual passes at eps_abs + eps_rel * size,
# size the largest of the terms it is made of. The relative part holds every
# residual to 1e-9 of its terms in any units; the absolute part only decides
# where the terms are themselves below about 1e-5, as with data in units
# that make every number small.
DEFAULT_EPS_ABS = 1e-14
DEFAULT_EPS_REL = 1e-9

_INT64 = np.iinfo(np.int64)


class Options(NamedTuple):
    """The static options of a solve, hashable for ``nondiff_argnums``."""

    eps_abs: float
    eps_rel: float
    max_iter: int
    ruiz: int
    method: int


class PreparedOptions(NamedTuple):
    """The static options of a prepared solve; the method and the ruiz
    setting are those the data were prepared with."""

    eps_abs: float
    eps_rel: float
    max_iter: int


def _is_real(dtype) -> bool:
    return dtype != np.bool_ and (
        jnp.issubdtype(dtype, jnp.floating) or jnp.issubdtype(dtype, jnp.integer)
    )


def _refusal(name: str, dtype) -> TypeError:
    return TypeError(
        f"{name} must be a real array (computed in float64); got dtype {dtype}"
    )


def _typed(value):
    """``value`` as JAX sees its type: arrays and NumPy scalars as they are,
    Python numbers (and nested lists of them) as weakly typed, like the
    Python scalars of a jax.numpy expression."""
    if isinstance(value, (jax.Array, np.ndarray, np.generic)):
        return value
    array = np.asarray(value)
    if array.dtype.kind in "biuf" and array.dtype != np.bool_:
        return array.dtype.type(0).item()  # a Python number: weak
    return array


def call_dtype(**arrays) -> np.dtype:
    """The floating type a call takes its arrays in and returns its results
    in: float64 when JAX's promotion of the arrays (None left out, Python
    numbers weak) gives float64, float32 otherwise (float32, half types,
    and every type where JAX's 64-bit types are off). Integer arrays alone
    take JAX's default floating type. An array that is not real is refused,
    by name."""
    typed = []
    for name, value in arrays.items():
        if value is None:
            continue
        value = _typed(value)
        dtype = getattr(value, "dtype", None)
        if dtype is not None and not _is_real(dtype):
            raise _refusal(name, dtype)
        typed.append(value)
    promoted = jnp.result_type(*typed) if typed else jnp.result_type(float)
    if not jnp.issubdtype(promoted, jnp.floating):
        promoted = jnp.result_type(float)
    return np.dtype(np.float64 if promoted == np.float64 else np.float32)


def real_array(name: str, value, dtype) -> jax.Array:
    """Convert ``value`` to an array of ``dtype`` (from call_dtype), refusing
    what is not real."""
    if not isinstance(value, jax.Array):
        value = np.asarray(value)
    if not _is_real(value.dtype):
        raise _refusal(name, value.dtype)
    return jnp.asarray(value, dtype=dtype)


def prepared_array(data) -> jax.Array:
    """Prepared data handed back: float64 (..., length) or uint32
    (..., length, 2) holding the same bytes, as prepare made them."""
    if not isinstance(data, jax.Array):
        data = np.asarray(data)
    if data.dtype not in (np.float64, np.uint32):
        raise TypeError(
            "prepared data must be the float64 or uint32 array prepare made; "
            f"got dtype {data.dtype}"
        )
    if isinstance(data, np.ndarray) and data.dtype == np.float64 and not jax.config.jax_enable_x64:
        # JAX would round doubles to float32: their bytes go as uint32 pairs.
        data = np.ascontiguousarray(data).view(np.uint32).reshape(data.shape + (2,))
    return jnp.asarray(data)


def real_option(name: str, value) -> float:
    """A real option (a tolerance, a barrier value), as a Python float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(
            f"{name} must be a real Python or NumPy scalar; got {type(value).__name__}"
        )
    return float(value)


def integer_option(name: str, value) -> int:
    """An integer option, within the 64 bits an attribute of the library holds."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer; got bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer; got {type(value).__name__}") from None
    if not _INT64.min <= value <= _INT64.max:
        raise ValueError(f"{name} must fit in a signed 64-bit integer; got {value}")
    return value


def switch(value) -> int:
    """An option that is on or off, as the library's 1 or 0: on for any
    value Python takes as true."""
    return int(bool(value))


def prepared_options(eps_abs, eps_rel, max_iter) -> PreparedOptions:
    """The checked options of a solve of prepared data."""
    return PreparedOptions(
        eps_abs=real_option("eps_abs", eps_abs),
        eps_rel=real_option("eps_rel", eps_rel),
        max_iter=integer_option("max_iter", max_iter),
    )


# A method goes by name or by the library's number. The library-shaped
# solves pass a number on as given, so that the library's own refusal of one
# it does not know is reached; prepare, whose data's length depends on the
# method, refuses one here (known_method), and so do the functions of the
# user's form, which also take "auto" and name it in their refusals.
def _method_refusal(method, auto: bool) -> str:
    names = ("auto",) * auto + tuple(METHODS)
    by_name = ", ".join(repr(name) for name in names[:-1]) + f" or {names[-1]!r}"
    by_number = ", ".join(str(number) for number in METHODS.values())
    return f"method must be {by_name} (or {by_number}); got {method!r}"


def method_by_name(method, *, auto: bool = False):
    """The library's number of a method given by name; anything else as
    given, for the caller's rule for numbers. With ``auto``, "auto" is a
    name too, returned as it is, and a refusal lists it."""
    if not isinstance(method, str) or (auto and method == "auto"):
        return method
    if method not in METHODS:
        raise ValueError(_method_refusal(method, auto))
    return METHODS[method]


def known_method(number: int, method, *, auto: bool = False) -> int:
    """``number``, read from the argument ``method``, when the library has a
    method of that number."""
    if number not in METHODS.values():
        raise ValueError(_method_refusal(method, auto))
    return number


def chosen_method(method, kappa: float, rows: int, n: int) -> int:
    """The number of the method a solve of the user's form runs: the one
    given by name or number, or the one "auto" takes for n variables and
    ``rows`` inequality rows of the library, relaxed when kappa > 0."""
    named = method_by_name(method, auto=True)
    if isinstance(named, str):  # "auto"
        if kappa > 0.0 and rows > 0:
            return METHODS["ipm"]
        return METHODS["das"] if n <= AUTO_DAS_LIMIT else METHODS["ipm"]
    if isinstance(named, (bool, np.bool_)) or not isinstance(named, numbers.Integral):
        raise TypeError(_method_refusal(method, auto=True))
    return known_method(operator.index(named), method, auto=True)
