// Keeps the library target non-empty before any command module exists.
