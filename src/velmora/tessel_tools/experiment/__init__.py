"""The experiment library: experiment builders that make scan specifications, and the back end that submits them."""
