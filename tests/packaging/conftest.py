"""The distributions: sdist and wheel built from a copy of the repository,
and the wheel installed in a fresh virtual environment."""
