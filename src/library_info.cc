// Library-wide facts.
