"""Layout-library stand-in."""
