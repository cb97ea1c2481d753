"""Quillmere: run commands for a host application inside a Windows sandbox."""
