"""Diagnosers over optional outside libraries; each imports its library only when it computes."""
