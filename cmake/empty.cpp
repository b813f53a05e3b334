// Keeps the object library non-empty in every configuration.
