"""Cell library stand-in."""
