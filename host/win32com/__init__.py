"""Stand-in for pywin32's top-level package: only `win32com.client` is offered."""
