function d = read_dump(path)
  % The final results of a reference dump.json: d.mvec (6 x M), d.pvec
  % (planes x M), d.Limg (uint32, rows x cols). The numbers are read with
  % sscanf, which converts them exactly (jsondecode may be off by an ulp).
  text = fileread(path);
  cut = strfind(text, "\"premerge\"");
  if ! isempty(cut)
    text = text(1:cut(1) - 1);  % the same keys appear again in there
  end
  rows = number_of(text, "rows");
  cols = number_of(text, "cols");
  planes = number_of(text, "planes");
  m = number_of(text, "M");
  d.mvec = reshape(numbers_of(text, "mvec"), m, 6)';
  d.pvec = reshape(numbers_of(text, "pvec"), m, planes)';
  d.Limg = uint32(reshape(numbers_of(text, "Limg"), rows, cols));
end

function v = number_of(text, key)
  tok = regexp(text, ["\"" key "\"\\s*:\\s*(-?[0-9]+)"], "tokens", "once");
  if isempty(tok)
    error("read_dump: no key %s", key);
  end
  v = str2double(tok{1});
end

function v = numbers_of(text, key)
  % Every number of the (nested) list that follows the key, in file order.
  k = regexp(text, ["\"" key "\"\\s*:\\s*\\["], "end", "once");
  if isempty(k)
    error("read_dump: no list %s", key);
  end
  s = text(k:end);
  depth = cumsum((s == "[") - (s == "]"));
  s = s(1:find(depth == 0, 1));
  s(s == "[" | s == "]" | s == ",") = " ";
  v = sscanf(s, "%f");
end
