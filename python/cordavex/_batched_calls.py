"""The batched targets' calls under jax.vmap and under a sharded jax.jit.

A batched target takes any number of leading batch dimensions: an argument
that the batch maps has them all, an argument shared by the batch has a 1 in
each, and every result has them all. Under jax.vmap a call gains one leading
dimension per vmap (a custom vmap rule, so that nested vmaps stack theirs
and the whole batch is one call). Under jax.jit over a mesh, a call with a
batch is partitioned along its batch dimensions: each device solves the
problems of its own shard, an argument shared by the batch is replicated,
and nothing is gathered. A batch that is not sharded is one call, as before.
"""

from __future__ import annotations

import functools
import math

import jax
import jax.numpy as jnp
from jax.experimental.custom_partitioning import custom_partitioning
from jax.sharding import NamedSharding, PartitionSpec


def batched_call(target: str, result_shapes, **attributes):
    """The call of ``target`` with ``attributes`` on one problem's arguments,
    as ``jax.ffi.ffi_call(target, result_shapes)`` gives it, batched and
    partitioned as this module says. ``result_shapes`` is one
    ``jax.ShapeDtypeStruct`` or a sequence of them (the call then returns
    one array or a tuple)."""
    single = isinstance(result_shapes, jax.ShapeDtypeStruct)
    shapes = (result_shapes,) if single else tuple(result_shapes)
    key = (
        target,
        tuple(attributes.items()),
        tuple((tuple(s.shape), jnp.dtype(s.dtype)) for s in shapes),
    )

    def call(*args):
        results = _vmappable(key, ())(*args)
        return results[0] if single else tuple(results)

    return call


# The wrapped calls are kept per target, attributes, shapes and batch, so
# that a program that traces the same call again reuses them (and a sweep
# over many tolerances does not keep every one).
@functools.lru_cache(maxsize=1024)
def _vmappable(key, batch: tuple[int, ...]):
    # The call on arguments with `batch` leading dimensions (each 1 or the
    # batch's size); under one more vmap, the same with one more.
    @jax.custom_batching.custom_vmap
    def call(*args):
        return _partitioned(key, batch, args)

    @call.def_vmap
    def _rule(axis_size, in_batched, *args):
        args = [a if mapped else jnp.expand_dims(a, 0) for a, mapped in zip(args, in_batched)]
        results = _vmappable(key, (axis_size, *batch))(*args)
        return results, [True] * len(results)

    return call


def _ffi_call(key, batch, args):
    target, attributes, shapes = key
    sharding = lambda shape: _typed_sharding(args, batch, shape)  # noqa: E731
    results = [
        jax.ShapeDtypeStruct((*batch, *shape), dtype, sharding=sharding(shape))
        for shape, dtype in shapes
    ]
    return list(jax.ffi.ffi_call(target, results)(*args, **dict(attributes)))


def _typed_sharding(args, batch, shape):
    """Over a mesh with explicit axes an array's type holds its sharding: a
    result's batch dimensions are split as those of the arguments that the
    batch maps, its other dimensions are whole. None elsewhere."""
    spec, mesh = [], None
    for d, size in enumerate(batch):
        entry = None
        for a in args:
            typed = jax.typeof(a).sharding
            if a.shape[d] == size and isinstance(typed, NamedSharding):
                if jax.sharding.AxisType.Explicit in typed.mesh.axis_types:
                    mesh, entry = typed.mesh, tuple(typed.spec)[d] if d < len(typed.spec) else None
                break
        spec.append(entry)
    if mesh is None:
        return None
    return NamedSharding(mesh, PartitionSpec(*spec, *([None] * len(shape))))


def _partitioned(key, batch, args):
    if math.prod(batch) <= 1:
        return _ffi_call(key, batch, args)
    return list(_partitionable(key, batch)(*args))


@functools.lru_cache(maxsize=1024)
def _partitionable(key, batch):
    def call(*args):
        return tuple(_ffi_call(key, _local_batch(args, len(batch)), args))

    call = custom_partitioning(call)
    call.def_partition(
        partition=functools.partial(_partition, key, batch),
        infer_sharding_from_operands=functools.partial(_result_shardings, batch),
        propagate_user_sharding=None,
        sharding_rule=functools.partial(_sharding_rule, batch),
    )
    return call


def _local_batch(args, rank):
    # A shard's batch: the largest of the arguments' leading dimensions.
    return tuple(max(a.shape[d] for a in args) for d in range(rank))


def _batch_spec(mesh, batch, arg_shapes):
    """The mesh axes that the batch dimensions are split over: for each, the
    axes the first argument that the batch maps is split over, when they
    divide the batch; otherwise none (the dimension is solved whole)."""
    spec = []
    for d, size in enumerate(batch):
        axes = None
        for arg in arg_shapes:
            if arg.shape[d] == size and size > 1 and isinstance(arg.sharding, NamedSharding):
                entry = tuple(arg.sharding.spec)[d] if d < len(arg.sharding.spec) else None
                if entry is not None:
                    names = entry if isinstance(entry, tuple) else (entry,)
                    if size % math.prod(mesh.shape[n] for n in names) == 0:
                        axes = entry
                break
        spec.append(axes)
    return spec


def _sharding(mesh, spec, shape, batch):
    # An argument keeps the batch's split on the dimensions the batch maps
    # and is whole along every other.
    entries = [s if shape[d] == batch[d] and batch[d] > 1 else None for d, s in enumerate(spec)]
    return NamedSharding(mesh, PartitionSpec(*entries, *([None] * (len(shape) - len(batch)))))


def _result_shardings(batch, mesh, arg_shapes, result_shapes):
    spec = _batch_spec(mesh, batch, arg_shapes)
    return tuple(_sharding(mesh, spec, r.shape, batch) for r in result_shapes)


def _partition(key, batch, mesh, arg_shapes, result_shapes):
    spec = _batch_spec(mesh, batch, arg_shapes)
    arg_shardings = tuple(_sharding(mesh, spec, a.shape, batch) for a in arg_shapes)
    result_shardings = tuple(_sharding(mesh, spec, r.shape, batch) for r in result_shapes)

    def lower(*args):
        return tuple(_ffi_call(key, _local_batch(args, len(batch)), args))

    return mesh, lower, result_shardings, arg_shardings


def _sharding_rule(batch, mesh, arg_types, result_types):
    # Shardy's rule: a batch dimension is one factor shared by every argument
    # the batch maps and every result; each other dimension is a factor of
    # its own that must stay whole.
    whole = []

    def factors(shape, label):
        names = []
        for d, size in enumerate(shape):
            if d < len(batch) and size == batch[d] and size > 1:
                names.append(f"b{d}")
            else:
                names.append(f"{label}_{d}")
                whole.append(f"{label}_{d}")
        return " ".join(names) if names else "()"

    shape = lambda t: tuple(t.shape)  # noqa: E731
    operands = ", ".join(factors(shape(t), f"a{i}") for i, t in enumerate(arg_types))
    results = ", ".join(factors(shape(t), f"r{i}") for i, t in enumerate(result_types))
    return f"{operands} -> {results}", {"need_replication_factors": tuple(whole)}
