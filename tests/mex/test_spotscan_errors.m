% spotscan's rejections: nothing printed, an error spotscan:badInput whose message
% is the exact text of the refusal, in the order of the checks, and no output
% in any output count.
U = "Usage: [<mvec>,<pvec>[,<Limg>]]=spotscan(<im0>,[<ic0>,]<dmax>[,<cmin>][,<amin>])\n";
COUNT = "Error: 2-9 input arguments expected.\n";
IM0_CLASS = "Type mismatch: <im0> should be of class double.\n";
IM0_DIMS = "Type mismatch: <im0> should be 2D or 3D.\n";
IM0_EMPTY = "Type mismatch: <im0> should not be empty.\n";
IM0_SPARSE = "Type mismatch: <im0> should be a full (not sparse) array.\n";
IM0_LARGE = "Type mismatch: <im0> should have at most 2147483647 rows, columns and planes.\n";
IC0_CLASS = "Type mismatch: <ic0> should be of class uint32.\n";
IC0_COUNT = "Error 3-9 input arguments expected.\n";
DMAX = "Type mismatch: <dmax> should be a double scalar.\n";
CMIN = "Type mismatch: <cmin> should be a double scalar.\n";
AMIN = "Type mismatch: <amin> should be a double scalar.\n";

im = rand(4, 6);
colour = rand(4, 6, 3);
ic0 = ones(4, 6, "uint32");

cases = {
  "no argument",               {},                                   U
  "one argument",              {im},                                 [COUNT U]
  "ten arguments",             {im, 0.1, 0.5, 20, 1, 2, 3, 4, 5, 6}, [COUNT U]
  "im0 single",                {single(im), 0.1},                    [IM0_CLASS U]
  "im0 uint8",                 {uint8(im), 0.1},                     [IM0_CLASS U]
  "im0 logical",               {im > 0.5, 0.1},                      [IM0_CLASS U]
  "im0 cell",                  {{im}, 0.1},                          [IM0_CLASS U]
  "im0 checked before count of ic0", {single(im), ic0},              [IM0_CLASS U]
  "im0 complex",               {complex(im, 1), 0.1},                [IM0_CLASS U]
  "im0 complex, zero imaginary part", {complex(im), 0.1},            [IM0_CLASS U]
  "im0 sparse",              {sparse(im), 0.1},                    [IM0_SPARSE U]
  "im0 sparse before dims",  {sparse(im), ic0},                    [IM0_SPARSE U]
  "im0 of 3e9 columns",      {zeros(0, 3e9), 0.1},                 [IM0_LARGE U]
  "im0 too large before empty", {zeros(3e9, 0, 2), 0.1},           [IM0_LARGE U]
  "im0 4-D",                   {rand(2, 2, 2, 2), 0.1},              [IM0_DIMS U]
  "im0 0 x 0",                 {[], 0.1},                            [IM0_EMPTY U]
  "im0 0 rows",                {zeros(0, 5), 0.1},                   [IM0_EMPTY U]
  "im0 0 columns",             {zeros(5, 0), 0.1},                   [IM0_EMPTY U]
  "im0 0 planes",              {zeros(3, 3, 0), 0.1},                [IM0_EMPTY U]
  "ic0 double",                {im, ones(4, 6), 0.1},                [IC0_CLASS U]
  "ic0 int32",                 {im, ones(4, 6, "int32"), 0.1},       [IC0_CLASS U]
  "ic0 of a colour image double", {colour, ones(4, 6), 0.1},         [IC0_CLASS U]
  "ic0 sparse double",         {im, sparse(ones(4, 6)), 0.1},     [IC0_CLASS U]
  "ic0 class before count",    {im, ones(4, 6)},                     [IC0_CLASS U]
  "ic0 complex (double: Octave has no complex integers)", {im, complex(ic0), 0.1}, [IC0_CLASS U]
  "ic0 but no dmax",           {im, ic0},                            [IC0_COUNT U]
  "1 x 1 im0, double dmax taken for ic0", {0.5, 0.1},                [IC0_CLASS U]
  "1 x 1 im0, uint32 ic0, no dmax", {0.5, uint32(1)},                [IC0_COUNT U]
  "transposed ic0 taken for dmax", {im, ic0', 0.1},                  [DMAX "pbase=1\n" U]
  "dmax 1 x 2",                {im, [0.1 0.2]},                      [DMAX "pbase=1\n" U]
  "dmax empty",                {im, []},                             [DMAX "pbase=1\n" U]
  "dmax single",               {im, single(0.1)},                    [DMAX "pbase=1\n" U]
  "dmax char",                 {im, "a"},                            [DMAX "pbase=1\n" U]
  "dmax sparse",               {im, sparse(0.1)},                 [DMAX "pbase=1\n" U]
  "dmax uint32 1 x 1",         {im, uint32(1)},                      [DMAX "pbase=1\n" U]
  "dmax complex",              {im, complex(0.1, 0.2)},              [DMAX "pbase=1\n" U]
  "dmax after ic0 complex",    {im, ic0, complex(0.1)},              [DMAX "pbase=2\n" U]
  "cmin complex",              {im, 0.1, complex(0.5, 0)},           [CMIN "pbase=1\n" U]
  "amin complex",              {im, 0.1, 0.5, complex(20, 1)},       [AMIN "pbase=1\n" U]
  "dmax after ic0 uint8",      {im, ic0, uint8(1)},                  [DMAX "pbase=2\n" U]
  "dmax after ic0 1 x 1 x 2",  {im, ic0, zeros(1, 1, 2)},            [DMAX "pbase=2\n" U]
  "cmin 1 x 2",                {im, 0.1, [1 2]},                     [CMIN "pbase=1\n" U]
  "cmin after ic0 char",       {im, ic0, 0.1, "a"},                  [CMIN "pbase=2\n" U]
  "amin int32",                {im, 0.1, 0.5, int32(20)},            [AMIN "pbase=1\n" U]
  "amin sparse 0",             {im, 0.1, 0.5, sparse(0)},         [AMIN "pbase=1\n" U]
  "amin after ic0 empty",      {im, ic0, 0.1, 0.5, []},              [AMIN "pbase=2\n" U]
  "first bad scalar wins",     {im, 0.1, "x", "y"},                  [CMIN "pbase=1\n" U]
};

for k = 1:rows(cases)
  [label, args, expected] = cases{k, :};
  for nout = [0 1 3]
    [text, assigned, err] = call_capture(@spotscan, nout, args{:});
    what = sprintf("%s, %d outputs", label, nout);
    t_check_text(text, "", [what ": printed"]);
    t_check_error(err, "spotscan", "spotscan:badInput", expected, what);
    t_check(! assigned, "%s: the rejected call returned something", what);
  end
end

% The arguments are never changed, rejected or not.
keep = im + 0;
keep_ic0 = ic0 + 0;
call_capture(@spotscan, 1, im, ic0, "x");
t_check(isequal(im, keep) && isequal(ic0, keep_ic0), "a rejected call changed its arguments");

t_done("spotscan errors");
