"""Integrity checks of one table: single columns, duplicates, correlated features."""
