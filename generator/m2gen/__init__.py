"""Code generator for the m2Types bindings."""
