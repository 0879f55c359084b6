"""Readers that turn source files into cell factories."""

from . import from_yaml_template

__all__ = ["from_yaml_template"]
