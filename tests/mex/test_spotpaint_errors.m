% spotpaint's rejections: nothing printed, an error spotpaint:badInput whose message
% is the exact text of the refusal, in the order of the checks, and no output
% in any output count.
U = "Usage: [<Bimg>,[,<Simg>]]=spotpaint(<Limg>,<mvec>,<pvec>)\n";
COUNT = "Error: 3 input arguments expected.\n";
LIMG_CLASS = "Type mismatch: <Limg> should be of class uint32.\n";
LIMG_DIMS = "Type mismatch: <Limg> should be 2D.\n";
MVEC_CLASS = "Type mismatch: <mvec> should be of class double.\n";
MVEC_DIMS = "Type mismatch: <mvec> should be 2D.\n";
MVEC_ROWS = "Type mismatch: <mvec> should have 6 rows.\n";
PVEC_DIMS = "Type mismatch: <pvec> should be 2D.\n";
MVEC_SPARSE = "Type mismatch: <mvec> should be a full (not sparse) array.\n";
PVEC_SPARSE = "Type mismatch: <pvec> should be a full (not sparse) array.\n";
LIMG_LARGE = "Type mismatch: <Limg> should have at most 2147483647 rows and columns.\n";
MVEC_LARGE = "Type mismatch: <mvec> should have at most 2147483647 columns.\n";
PVEC_LARGE = "Type mismatch: <pvec> should have at most 2147483647 rows and columns.\n";
PVEC_COLS = "Type mismatch: <pvec> should have at least as many columns as <mvec>.\n";

L = zeros(4, 6, "uint32");
m = [30 30; 2 4; 2 3; 1 1; 0 0; 1 1];
p = rand(3, 2);

cases = {
  "no argument",            {},                                U
  "one argument",           {L},                               [COUNT U]
  "two arguments",          {L, m},                            [COUNT U]
  "four arguments",         {L, m, p, p},                      [COUNT U]
  "Limg int32",             {int32(L), m, p},                  [LIMG_CLASS U]
  "Limg double",            {double(L), m, p},                 [LIMG_CLASS U]
  "Limg 3-D",               {zeros(4, 6, 2, "uint32"), m, p},  [LIMG_DIMS U]
  "Limg before mvec",       {int32(L), single(m), p},          [LIMG_CLASS U]
  "mvec single",            {L, single(m), p},                 [MVEC_CLASS U]
  "mvec uint32",            {L, uint32(m), p},                 [MVEC_CLASS U]
  "mvec 3-D",               {L, zeros(6, 2, 2), p},            [MVEC_DIMS U]
  "mvec before pvec",       {L, single(m), single(p)},         [MVEC_CLASS U]
  "mvec complex",           {L, complex(m, m), p},             [MVEC_CLASS U]
  "pvec complex: usage alone", {L, m, complex(p, p)},          U
  "pvec single: usage alone", {L, m, single(p)},               U
  "pvec uint32: usage alone", {L, m, uint32(p)},               U
  "pvec 3-D",               {L, m, zeros(3, 2, 2)},            [PVEC_DIMS U]
  "mvec of 5 rows",         {L, m(1:5, :), p},                 [MVEC_ROWS U]
  "mvec of 7 rows",         {L, [m; 1 1], p},                  [MVEC_ROWS U]
  "mvec empty 0 x 0",       {L, [], p},                        [MVEC_ROWS U]
  "mvec transposed",        {L, m', p},                        [MVEC_ROWS U]
  "mvec rows before pvec",  {L, m(1:5, :), single(p)},         [MVEC_ROWS U]
  "mvec sparse",            {L, sparse(m), p},                 [MVEC_SPARSE U]
  "pvec sparse",            {L, m, sparse(p)},                 [PVEC_SPARSE U]
  "Limg of 3e9 columns",    {zeros(0, 3e9, "uint32"), m, p},   [LIMG_LARGE U]
  "mvec of 3e9 columns",    {L, zeros(0, 3e9), p},             [MVEC_LARGE U]
  "pvec of 3e9 columns",    {L, zeros(6, 0), zeros(0, 3e9)},   [PVEC_LARGE U]
  "pvec with fewer columns", {L, m, p(:, 1)},                  [PVEC_COLS U]
  "pvec 3 x 0 for 2 blobs", {L, m, zeros(3, 0)},               [PVEC_COLS U]
};

for k = 1:rows(cases)
  [label, args, expected] = cases{k, :};
  for nout = [0 1 2]
    [text, assigned, err] = call_capture(@spotpaint, nout, args{:});
    what = sprintf("%s, %d outputs", label, nout);
    t_check_text(text, "", [what ": printed"]);
    t_check_error(err, "spotpaint", "spotpaint:badInput", expected, what);
    t_check(! assigned, "%s: the rejected call returned something", what);
  end
end

% A picture too large to allocate (2^31 - 1 planes): an error of one line,
% nothing printed, no outputs, and the session goes on.
for nout = [1 2]
  [text, assigned, err] = call_capture(@spotpaint, nout, zeros(1000, 1000, "uint32"), zeros(6, 0),
                                       zeros(2147483647, 0));
  t_check_text(text, "", sprintf("failed allocation, %d outputs: printed", nout));
  t_check(! isempty(err) && any(strcmp(err.identifier, {"spotpaint:outOfMemory", "spotpaint:failed"}))
          && ! isempty(regexp(err.message, "^spotpaint: Error: spotpaint (ran out of memory\\.|failed: [^\\n]+)$", "once")),
          "failed allocation, %d outputs: no such error", nout);
  t_check(! assigned, "failed allocation, %d outputs: the call returned something", nout);
end

t_done("spotpaint errors");
