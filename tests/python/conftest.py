"""Shared set-up of the Python tests: 64-bit JAX, so that the tests' NumPy
problems are solved as float64 arrays."""

import jax

# Switched on before any test module creates an array; test_precision turns
# it off for a while where it tests float32 programs.
jax.config.update("jax_enable_x64", True)
