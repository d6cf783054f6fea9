// The target that makes the common precompiled header; it has no code of its own.
