"""Shared set-up of the Python tests: 64-bit JAX, as cordavex requires."""

import jax

# cordavex refuses to run without 64-bit types; switch them on before any
# test module creates an array.
jax.config.update("jax_enable_x64", True)
