// The one unit of the targets that own the precompiled headers; it has nothing of its own to compile.
