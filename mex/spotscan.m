%SPOTSCAN  Blobs of nearly uniform colour in an image.
%   [mvec, pvec] = spotscan(im0, dmax)
%   [mvec, pvec, Limg] = spotscan(im0, dmax, cmin, amin)
%   [mvec, pvec, Limg] = spotscan(im0, ic0, dmax, cmin, amin)
%
%   Usage: [<mvec>,<pvec>[,<Limg>]]=spotscan(<im0>,[<ic0>,]<dmax>[,<cmin>][,<amin>])
%
%   Arguments
%     im0   double, rows x cols (grey) or rows x cols x planes (colour): the
%           image, usually with values in [0, 1] (im2double of a picture).
%     ic0   uint32, rows x cols, optional: per-pixel member counts; 0 keeps
%           a pixel out of every blob, 1 is a plain pixel. It is told apart
%           from dmax by its size alone.
%     dmax  double scalar: colour distance limit, in im0's units (0.16 for
%           values in [0, 1]); Euclidean over all planes.
%     cmin  double scalar, optional (0.5): fraction of a coarse pixel's
%           full support that must agree.
%     amin  double scalar, optional (20): a kept blob has more than amin
%           pixels; truncated toward zero.
%
%   Outputs
%     mvec  double, 6 x N: per blob its area in pixels, mean x, mean y
%           (1-based: x = column, y = row), variance of x, covariance of x
%           and y, variance of y.
%     pvec  double, planes x N: the mean colour of each blob.
%     Limg  uint32, rows x cols: 0 for no blob, k for the blob in column k
%           of mvec and pvec.
%
%   The detector's stage log and timings go to standard output; set the
%   environment variable SPOTFIND_QUIET=1 (setenv("SPOTFIND_QUIET", "1"))
%   to silence them. A bad call raises the error spotscan:badInput, whose
%   message is the reason and the usage line above.
%
%   Example
%     im = im2double(imread("examples/chelsea.ppm"));
%     [mvec, pvec, Limg] = spotscan(im, 0.16);
%     printf("%d blobs\n", columns(mvec));         % 119
%     [Bimg, Simg] = spotpaint(Limg, mvec, pvec);
%     imshow(Bimg);
%
%   See also SPOTPAINT.

% Help text only: the function is the MEX plug-in of the same name beside
% this file (mex/spotscan.cpp), which MATLAB and Octave call in its place.
error("spotscan:notBuilt", "spotscan: the MEX plug-in spotscan.mex is not on the path");
