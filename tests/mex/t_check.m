function ok = t_check(cond, varargin)
  % Records a failed check with its printf-style message and goes on, so
  % that one run reports every failure; t_done ends the script.
  global spot_test_failures
  ok = (islogical(cond) || isnumeric(cond)) && ! isempty(cond) && all(cond(:));
  if ! ok
    msg = sprintf(varargin{:});
    spot_test_failures{end+1} = msg;
    printf("FAILED: %s\n", msg);
  end
end
