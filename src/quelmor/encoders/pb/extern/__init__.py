"""Outside encoding libraries as the encoders reach them."""
