"""Answers natural-language questions about a relational database.

Every module of this package is a C++ extension module over one shared core
library; this file only marks the package.
"""
