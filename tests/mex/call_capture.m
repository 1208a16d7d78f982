function [text, assigned, err] = call_capture(f, nout, varargin)
  % Calls f(varargin{:}) with nout outputs and returns what it printed
  % through MATLAB's output (mexPrintf), whether it returned anything and
  % the error it raised ([] for none): for nout >= 1 whether any of the
  % outputs was set, for nout = 0 whether it set ans.
  err = [];
  if nout == 0
    clear ans;
    text = evalc("try, f(varargin{:}); catch err, end");
    assigned = exist("ans", "var") == 1;
  else
    % Named outputs: a cs-list such as [c{1:n}] = f() accepts unset ones.
    names = arrayfun(@(k) sprintf("out%d", k), 1:nout, "UniformOutput", false);
    call = sprintf("[%s] = f(varargin{:});", strjoin(names, ", "));
    text = evalc(["try, " call " catch err, end"]);
    assigned = false;
    for k = 1:nout
      assigned = assigned || exist(names{k}, "var") == 1;
    end
  end
end
