function t_done(name)
  % Ends a test script: an error (non-zero exit status) if any check failed.
  global spot_test_failures
  n = numel(spot_test_failures);
  if n > 0
    error("%s: %d check(s) failed", name, n);
  end
  printf("%s: all checks passed\n", name);
end
