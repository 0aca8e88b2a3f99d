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
    sharding = _typed_sharding(args, batch)
    results = [
        jax.ShapeDtypeStruct(
            (*batch, *shape),
            dtype,
            sharding=None if sharding is None else _whole_beyond(sharding, len(shape)),
        )
        for shape, dtype in shapes
    ]
    return list(jax.ffi.ffi_call(target, results)(*args, **dict(attributes)))


def _local_call(key, rank: int):
    # The call on one shard: its batch is the largest of the arguments'
    # leading dimensions.
    def call(*args):
        local = tuple(max(a.shape[d] for a in args) for d in range(rank))
        return tuple(_ffi_call(key, local, args))

    return call


def _mapped_entries(batch, shapes, shardings):
    """For each batch dimension, the mesh axes that the first argument the
    batch maps along it is split over there (None: it is whole there, or no
    argument maps the dimension)."""
    entries = []
    for d, size in enumerate(batch):
        maps = (s for shape, s in zip(shapes, shardings) if size > 1 and shape[d] == size)
        mapped = next(maps, None)
        spec = tuple(mapped.spec) if isinstance(mapped, NamedSharding) else ()
        entries.append(spec[d] if d < len(spec) else None)
    return entries


def _typed_sharding(args, batch):
    """Over a mesh with explicit axes an array's type holds its sharding:
    the batch dimensions of the results are split as those of the arguments
    that the batch maps (a NamedSharding of the batch dimensions alone).
    None over any other mesh."""
    shardings = [jax.typeof(a).sharding for a in args]
    meshes = [
        s.mesh
        for s in shardings
        if isinstance(s, NamedSharding) and jax.sharding.AxisType.Explicit in s.mesh.axis_types
    ]
    if not meshes:
        return None
    entries = _mapped_entries(batch, [a.shape for a in args], shardings)
    return NamedSharding(meshes[0], PartitionSpec(*entries))


def _whole_beyond(sharding, dimensions: int):
    # The batch's split followed by `dimensions` whole dimensions.
    return NamedSharding(sharding.mesh, PartitionSpec(*sharding.spec, *([None] * dimensions)))


def _partitioned(key, batch, args):
    if math.prod(batch) <= 1:
        return _ffi_call(key, batch, args)
    return list(_partitionable(key, batch)(*args))


@functools.lru_cache(maxsize=1024)
def _partitionable(key, batch):
    call = custom_partitioning(_local_call(key, len(batch)))
    call.def_partition(
        partition=functools.partial(_partition, key, batch),
        infer_sharding_from_operands=functools.partial(_result_shardings, batch),
        propagate_user_sharding=None,
        sharding_rule=functools.partial(_sharding_rule, batch),
    )
    return call


def _batch_spec(mesh, batch, arg_shapes):
    """The mesh axes that the batch dimensions are split over: those of the
    first argument the batch maps, where they divide the batch; otherwise
    none (the dimension is solved whole)."""
    shapes, shardings = [a.shape for a in arg_shapes], [a.sharding for a in arg_shapes]
    entries = _mapped_entries(batch, shapes, shardings)
    spec = []
    for size, entry in zip(batch, entries):
        names = () if entry is None else entry if isinstance(entry, tuple) else (entry,)
        divides = names and size % math.prod(mesh.shape[n] for n in names) == 0
        spec.append(entry if divides else None)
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
    result_shardings = _result_shardings(batch, mesh, arg_shapes, result_shapes)
    return mesh, _local_call(key, len(batch)), result_shardings, arg_shardings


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

    operands = ", ".join(factors(tuple(t.shape), f"a{i}") for i, t in enumerate(arg_types))
    results = ", ".join(factors(tuple(t.shape), f"r{i}") for i, t in enumerate(result_types))
    return f"{operands} -> {results}", {"need_replication_factors": tuple(whole)}
