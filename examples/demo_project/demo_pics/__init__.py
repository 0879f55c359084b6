"""Cells of the demo project: Python cell factories and YAML circuit templates (*.pic.yml)."""
