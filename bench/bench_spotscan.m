% Times the spotscan plug-in inside Octave (or MATLAB) on a photo tiled to
% about 4 megapixels, colour and grey, the copies into the output arrays
% included, and prints nanoseconds per pixel.
%
%   octave --no-gui -q --eval "addpath('BUILD/mex'); run('bench/bench_spotscan.m')"
%
% The photo is ../shared/images/astronaut.ppm beside the project, or the one
% named by the variable `photo` set before the script runs.
if ~exist('photo', 'var')
  here = fileparts(mfilename('fullpath'));
  photo = fullfile(here, '..', '..', 'shared', 'images', 'astronaut.ppm');
end
if ~exist(photo, 'file')
  printf('bench_spotscan: skipped, %s not found\n', photo);
  return;
end
if ~exist('repeat', 'var')
  repeat = 3;
end

im = double(imread(photo)) / 255;
% Mirror-tile to 2048 x 2048 (4 megapixels), as the benchmark program does.
tile = [im, im(:, end:-1:1, :); im(end:-1:1, :, :), im(end:-1:1, end:-1:1, :)];
while rows(tile) < 2048 || columns(tile) < 2048
  tile = [tile, tile(:, end:-1:1, :); tile(end:-1:1, :, :), tile(end:-1:1, end:-1:1, :)];
end
colour = tile(1:2048, 1:2048, :);
grey = mean(colour, 3);

names = {'colour', 'grey'};
images = {colour, grey};
for i = 1:2
  name = names{i};
  img = images{i};
  best = Inf;
  for k = 1:repeat
    t0 = tic;
    [mvec, pvec, Limg] = spotscan(img, 0.16);  % logs its stages as it goes
    best = min(best, toc(t0));
  end
  px = rows(img) * columns(img);
  printf('spotscan %-6s %d x %d: %7.1f ns per pixel, %d blobs (best of %d)\n', ...
         name, rows(img), columns(img), best / px * 1e9, columns(mvec), repeat);
end
