// Keeps the support library target non-empty before any helper exists.
