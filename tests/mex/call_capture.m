function [text, assigned] = call_capture(f, nout, varargin)
  % Calls f(varargin{:}) with nout outputs and returns what it printed
  % through MATLAB's output (mexPrintf) and whether it returned anything:
  % for nout >= 1 whether any of the outputs was set (a MEX function that
  % leaves them unset makes the assignment fail), for nout = 0 whether it
  % set ans.
  if nout == 0
    clear ans;
    text = evalc("f(varargin{:});");
    assigned = exist("ans", "var") == 1;
  else
    % Named outputs: a cs-list such as [c{1:n}] = f() accepts unset ones.
    names = arrayfun(@(k) sprintf("out%d", k), 1:nout, "UniformOutput", false);
    call = sprintf("[%s] = f(varargin{:});", strjoin(names, ", "));
    text = evalc(["try, " call " catch, end"]);
    assigned = false;
    for k = 1:nout
      assigned = assigned || exist(names{k}, "var") == 1;
    end
  end
end
