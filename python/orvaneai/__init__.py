"""Answers natural-language questions about a relational database.

Every module of this package is a C++ extension module over one shared core
library; this file only marks the package and names its version (the one in
pyproject.toml).
"""

__version__ = "0.1.0"
