function ok = t_check_error(err, name, id, expected, label)
  % A raised error of identifier id whose message is the expected text as
  % Octave shows a MEX error: "<name>: " before it, its final newline dropped.
  if isempty(err)
    ok = t_check(false, "%s: no error raised", label);
    return;
  end
  ok = t_check(strcmp(err.identifier, id), "%s: identifier \"%s\", expected \"%s\"", label,
               err.identifier, id);
  message = [name ": " regexprep(expected, '\n$', '')];
  ok = t_check_text(err.message, message, [label ": message"]) && ok;
end
