// Entry points of the library are added here as they land.
