"""Encoders of constraints into clauses."""
