"""Stand-in: the framework's gateways package."""
