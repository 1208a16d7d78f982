% spotscan called as a user would: the library's results for grey and colour
% images, with and without ic0, every output count, the parameters as they
% reach the detector (its log), and arguments left as they were.

% Two flat halves with a faint deterministic ripple: each half is one blob
% for the detector.
[cc, rr] = meshgrid(1:64, 1:48);
ripple = 0.01 * mod(7 * rr + 13 * cc, 5) / 4;
grey = 0.2 + 0.6 * (cc > 32) + ripple;
colour = cat(3, 0.9 - 0.7 * (cc > 32), 0.3 + ripple, 0.1 + 0.6 * (cc > 32) - ripple);
images = {"grey", grey; "colour", colour};

for k = 1:rows(images)
  [name, im] = images{k, :};
  [nr, nc, np] = size(im);
  keep = im + 0;  % a copy of its own, not a shared one

  [m, p, L] = spotscan(im, 0.16);
  lib = library_result(im, 0.16, 0.5, 20);
  n = columns(m);
  t_check(isa(m, "double") && rows(m) == 6, "%s: mvec is not 6 x N double", name);
  t_check(isa(p, "double") && isequal(size(p), [np n]), "%s: pvec is not %d x N double", name, np);
  t_check(isa(L, "uint32") && isequal(size(L), [nr nc]), "%s: Limg is not %d x %d uint32", name, nr, nc);
  t_check(isequal(m, lib.mvec), "%s: mvec differs from the library's", name);
  t_check(isequal(p, lib.pvec), "%s: pvec differs from the library's", name);
  t_check(isequal(L, lib.Limg), "%s: Limg differs from the library's", name);
  t_check(n >= 2, "%s: %d blobs found in an image of two flat halves", name, n);
  t_check(max(L(:)) <= n, "%s: a label beyond the blobs", name);

  % Fewer outputs give the same values; none gives nothing at all.
  m1 = spotscan(im, 0.16);
  [m2, p2] = spotscan(im, 0.16);
  t_check(isequal(m1, m) && isequal(m2, m) && isequal(p2, p), "%s: fewer outputs, other values", name);
  [text, assigned] = call_capture(@spotscan, 0, im, 0.16);
  t_check(! assigned, "%s: a call without outputs set ans", name);
  t_check_text(text, "", sprintf("%s: MATLAB output of a call without outputs", name));

  % cmin and amin reach the detector; amin is truncated toward zero.
  params = {
    "dmax, cmin, amin",    {0.2, 0.6, 5},      {0.2, 0.6, 5}
    "cmin, default amin",  {0.16, 0.3},        {0.16, 0.3, 20}
    "amin 20.9 acts as 20", {0.16, 0.5, 20.9}, {0.16, 0.5, 20}
    "amin -0.5 acts as 0", {0.16, 0.5, -0.5},  {0.16, 0.5, 0}
  };
  for j = 1:rows(params)
    [what, given, used] = params{j, :};
    [mj, pj, Lj] = spotscan(im, given{:});
    libj = library_result(im, used{:});
    t_check(isequal(mj, libj.mvec) && isequal(pj, libj.pvec) && isequal(Lj, libj.Limg),
            "%s, %s: not the library's result", name, what);
  end

  % When no blob survives: 6 x 0, planes x 0 and an all-zero label image.
  [m0, p0, L0] = spotscan(im, 0.16, 0.5, 1e12);
  t_check(isequal(size(m0), [6 0]) && isequal(size(p0), [np 0]) && ! any(L0(:)),
          "%s: results of a run that keeps no blob", name);

  % ic0 entries of 0 keep their pixels out of every blob.
  mask = false(nr, nc);
  mask(10:30, 8:24) = true;
  ic0 = ones(nr, nc, "uint32");
  ic0(mask) = 0;
  keep_ic0 = ic0 + 0;
  [mm, pm, Lm] = spotscan(im, ic0, 0.16, 0.5, 20);
  t_check(! any(Lm(mask)), "%s: a masked pixel has a label", name);
  t_check(any(L(mask)), "%s: without ic0 the masked region has no label (the mask test shows nothing)", name);
  libm = library_result(im, 0.16, 0.5, 20, ic0);
  t_check(isequal(mm, libm.mvec) && isequal(pm, libm.pvec) && isequal(Lm, libm.Limg),
          "%s, ic0: not the library's result", name);
  % Counts other than 0 and 1 weigh pixels; spotscan hands them over as they are.
  weights = uint32(1 + mod(rr + cc, 3));
  [mw, pw, Lw] = spotscan(im, weights, 0.16, 0.5, 20);
  libw = library_result(im, 0.16, 0.5, 20, weights);
  t_check(isequal(mw, libw.mvec) && isequal(pw, libw.pvec) && isequal(Lw, libw.Limg),
          "%s, weighted ic0: not the library's result", name);

  % Arguments after amin are ignored.
  [mx, px, Lx] = spotscan(im, ic0, 0.16, 0.5, 20, "x", {}, [], 7);
  t_check(isequal(mx, mm) && isequal(px, pm) && isequal(Lx, Lm), "%s: extra arguments changed the result", name);
  [mx, px, Lx] = spotscan(im, 0.16, 0.5, 20, "x", {}, [], 7, 8);
  t_check(isequal(mx, m) && isequal(px, p) && isequal(Lx, L), "%s: extra arguments changed the result", name);

  t_check(isequal(im, keep) && isequal(ic0, keep_ic0), "%s: spotscan changed its arguments", name);
end

% Degenerate shapes: a single pixel (with ic0, told apart by its size), a
% single row and a single column.
shapes = {"1 x 1 with ic0", 0.5, uint32(1); "1 x 40", grey(1, 1:40), []; "40 x 1", grey(1:40, 40), []};
for k = 1:rows(shapes)
  [name, im, ic0] = shapes{k, :};
  if isempty(ic0)
    [m, p, L] = spotscan(im, 0.16);
    lib = library_result(im, 0.16, 0.5, 20);
  else
    [m, p, L] = spotscan(im, ic0, 0.16);
    lib = library_result(im, 0.16, 0.5, 20, ic0);
  end
  t_check(isequal(m, lib.mvec) && isequal(p, lib.pvec) && isequal(L, lib.Limg),
          "%s: not the library's result", name);
end

% The detector's log goes to standard output, outside MATLAB's output; run a
% separate Octave to read it. Timings and blob counts vary and are masked.
tmp = tempname();
mkdir(tmp);
script = fullfile(tmp, "log_session.m");
fid = fopen(script, "w");
fprintf(fid, "addpath('%s');\n", getenv("SPOT_MEX_DIR"));
fprintf(fid, "im = zeros(6, 10); ic0 = ones(6, 10, 'uint32');\n");
fprintf(fid, "spotscan(im, 0.16);\n");
fprintf(fid, "spotscan(im, ic0, 0.25, 0.4, -0.5);\n");
fprintf(fid, "spotscan(im, -0.3, 0.5, 20.9);\n");
fprintf(fid, "spotscan(im, 0.1, 0.5, 1e12);\n");
fprintf(fid, "spotscan(im, 0.1, 0.5, -1e12);\n");
fprintf(fid, "spotscan(im, 0.1, 0.5, NaN);\n");
fprintf(fid, "try, spotscan(im, [1 2]); catch err, printf('%%s\\n', err.identifier); end\n");
fclose(fid);
[status, out] = system(sprintf("\"%s\" --no-gui --no-window-system --norc --quiet --no-history \"%s\"",
                               getenv("SPOT_OCTAVE"), script));
confirm_recursive_rmdir(false, "local");
rmdir(tmp, "s");
t_check(status == 0, "the log session failed with status %d", status);
out = regexprep(out, "(took|Total time: ) [-+.0-9e]+\n", "$1 T\n");
out = regexprep(out, "blobs=[0-9]+\n", "blobs=#\n");

runs = {  % ones line, dmax, cmin, amin as printed
  true,  "0.16", "0.5", "20"
  false, "0.25", "0.4", "0"
  true,  "-0.3", "0.5", "20"
  true,  "0.1",  "0.5", "2147483647"
  true,  "0.1",  "0.5", "-2147483648"
  true,  "0.1",  "0.5", "0"
};
expected = "";
for k = 1:rows(runs)
  [ones_line, dmax, cmin, amin] = runs{k, :};
  if ones_line
    expected = [expected "setting 6x10 ibuffer to ones.\n"];
  end
  expected = [expected sprintf(["sbinfilt_pyramid: nsc=5  dmax=%s cmin=%s roi_side=0 miter=5\n" ...
                                "sbinfilt_pyramid took T\n" ...
                                "make_label_image: lowsc=2 dmax=%s\n" ...
                                "make_label_image took T\n" ...
                                "blobs=#\n" ...
                                "compute_moments\n" ...
                                "compute_moments took T\n" ...
                                "merge_and_cleanup: minc=0.5 amin=%s\n" ...
                                "merge_and_cleanup took T\n" ...
                                "Total time:  T\n" ...
                                "blobs=#\n"], dmax, cmin, dmax, amin)];
end
% A rejected call prints nothing, not even the line of the buffer of ones:
% only the identifier of its error, which the session prints.
expected = [expected "spotscan:badInput\n"];
t_check_text(out, expected, "standard output of the log session");

t_done("spotscan calls");
