% A short session through every path of both plug-ins, small enough to run
% under valgrind: detection with and without ic0, each output count, the
% rejections (also those after the buffer of ones was made) and painting.
[cc, rr] = meshgrid(1:32, 1:24);
grey = 0.2 + 0.6 * (cc > 16) + 0.0025 * mod(7 * rr + 13 * cc, 5);
colour = cat(3, grey, 1 - grey, 0.5 + 0 * grey);
ic0 = ones(24, 32, "uint32");
ic0(5:12, 4:10) = 0;
for im = {grey, colour}
  im = im{1};
  spotscan(im, 0.16);
  m = spotscan(im, 0.16, 0.5);
  [m, p] = spotscan(im, ic0, 0.16, 0.5, 20.9);
  [m, p, L] = spotscan(im, 0.16, 0.5, 3);
  [B, S] = spotpaint(L, m, p);
  B = spotpaint(L, m, p);
  spotpaint(L, m, p);
  [B, S] = spotpaint(L, m, [p; p]);
  [B, S] = spotpaint(L + 5, m, p);
end
spotscan(0.5, uint32(1), 0.16);
[m, p, L] = spotscan(grey(1, :), 0.16);
try, spotscan(grey, [1 2]); catch, end
try, spotscan(grey, ic0, 0.1, 0.5, 'x'); catch, end
try, spotscan(grey, ones(24, 32)); catch, end
try, spotscan(zeros(0, 3), 0.1); catch, end
try, spotscan(grey); catch, end
try, spotpaint(L, m(1:5, :), p); catch, end
try, spotpaint(L, m, p(:, 1:end - 1)); catch, end
try, spotpaint(int32(L), m, p); catch, end
try, spotpaint(L, m); catch, end
printf("valgrind session done\n");
