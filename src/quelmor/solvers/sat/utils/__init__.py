"""Helpers of the solver back ends."""
