function ok = t_check_text(actual, expected, label)
  % Exact text comparison; a mismatch shows both with escapes visible.
  ok = t_check(ischar(actual) && strcmp(actual, expected),
               "%s:\n  printed  \"%s\"\n  expected \"%s\"", label,
               undo_string_escapes(char(actual)), undo_string_escapes(expected));
end
