"""Stand-in package of the framework."""
