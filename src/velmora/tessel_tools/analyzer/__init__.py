"""Analysis tools: Gaussian-process regression and goodness-of-fit statistics."""
