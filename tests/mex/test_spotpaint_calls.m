% spotpaint called as a user would: pictures of the right size and
% background, a known ellipse, painted labels, every output count, pvec of
% more than three rows, and arguments left as they were.

% One blob at x 10, y 5 with variances 4 and 1: exactly rows 4..6 and
% columns 7..13 lie inside its ellipse.
L = zeros(10, 16, "uint32");
m = [30; 10; 5; 4; 0; 1];
inside = false(10, 16);
inside(4:6, 7:13) = true;

% Grey: a black background.
[B, S] = spotpaint(L, m, 0.7);
t_check(isequal(size(B), [10 16]) && isequal(size(S), [10 16]), "grey: pictures of the wrong size");
t_check(isequal(B, 0.7 * inside), "grey: not exactly the ellipse's 21 pixels on black");
t_check(isequal(S, zeros(10, 16)), "grey: label picture without labels is not all background");

% Colour: pure green, blob colours where labelled; labels beyond pvec and
% labels that are negative as 32-bit signed values keep the background.
p = [0.1; 0.2; 0.3];
L(1, 1) = 1;
L(2, 1) = 2;
L(3, 1) = uint32(2^31);
L(4, 1) = intmax("uint32");
keep = {L + 0, m + 0, p + 0};
[B, S] = spotpaint(L, m, p);
green = cat(3, zeros(10, 16), ones(10, 16), zeros(10, 16));
expected_B = green;
for k = 1:3
  plane = expected_B(:, :, k);
  plane(inside) = p(k);
  expected_B(:, :, k) = plane;
end
expected_S = green;
expected_S(1, 1, :) = p;
t_check(isequal(size(B), [10 16 3]), "colour: Bimg of the wrong size");
t_check(isequal(B, expected_B), "colour: Bimg is not the ellipse on green");
t_check(isequal(S, expected_S), "colour: Simg is not label 1 on green");
t_check(isequal({L, m, p}, keep), "spotpaint changed its arguments");

% Fewer outputs give the same picture; none draws nothing and returns nothing.
B1 = spotpaint(L, m, p);
t_check(isequal(B1, B), "one output: another Bimg");
[text, assigned] = call_capture(@spotpaint, 0, L, m, p);
t_check(! assigned, "a call without outputs set ans");
t_check_text(text, "", "MATLAB output of a call without outputs");

% More than three planes: the planes beyond the third start from 0.0.
p4 = [0.1; 0.2; 0.3; 0.4];
[B, S] = spotpaint(L, m, p4);
expected_B4 = cat(3, expected_B, 0.4 * inside);
expected_S4 = cat(3, expected_S, zeros(10, 16));
expected_S4(1, 1, 4) = 0.4;
t_check(isequal(B, expected_B4), "4 planes: Bimg");
t_check(isequal(S, expected_S4), "4 planes: Simg");

% More colours than blobs: every label up to pvec's columns is painted,
% only mvec's blobs are drawn.
[B, S] = spotpaint(L, m, [p, [0.5; 0.6; 0.7]]);
expected_S(2, 1, :) = [0.5; 0.6; 0.7];
t_check(isequal(B, expected_B), "extra pvec column: Bimg");
t_check(isequal(S, expected_S), "extra pvec column: Simg");

% No blob: plain background; an empty label image gives empty pictures.
[B, S] = spotpaint(L, zeros(6, 0), zeros(3, 0));
t_check(isequal(B, green) && isequal(S, green), "no blob: not the plain background");
[B, S] = spotpaint(zeros(0, 0, "uint32"), zeros(6, 0), zeros(3, 0));
t_check(isequal(size(B), [0 0 3]) && isequal(size(S), [0 0 3]), "empty Limg: pictures not 0 x 0 x 3");

% With spotscan's results: every labelled pixel takes its blob's colour.
[cc, rr] = meshgrid(1:64, 1:48);
im = cat(3, 0.9 - 0.7 * (cc > 32), 0.3 + 0.0025 * mod(rr, 3), 0.1 + 0.6 * (cc > 32));
[m, p, L] = spotscan(im, 0.16);
[B, S] = spotpaint(L, m, p);
t_check(isequal(size(B), size(im)) && isequal(size(S), size(im)), "spotscan's results: sizes");
green_big = reshape(repmat([0 1 0], 48 * 64, 1), 48, 64, 3);
expected_S = reshape(green_big, [], 3);
labelled = L(:) > 0;
expected_S(labelled, :) = p(:, L(labelled))';
t_check(isequal(S, reshape(expected_S, 48, 64, 3)), "spotscan's results: Simg is not the blob colours on green");
t_check(columns(m) >= 1 && ! isequal(B, green_big), "spotscan's results: no blob drawn");

t_done("spotpaint calls");
