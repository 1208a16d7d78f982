%SPOTPAINT  Pictures of the blobs that SPOTSCAN found.
%   Bimg = spotpaint(Limg, mvec, pvec)
%   [Bimg, Simg] = spotpaint(Limg, mvec, pvec)
%
%   Usage: [<Bimg>,[,<Simg>]]=spotpaint(<Limg>,<mvec>,<pvec>)
%
%   Arguments (the three outputs of spotscan)
%     Limg  uint32, rows x cols: the label image, 0 for no blob.
%     mvec  double, 6 x N: area, mean x, mean y, var x, cov xy, var y.
%     pvec  double, planes x N (at least N columns): the blob colours.
%
%   Outputs
%     Bimg  double, rows x cols x planes: every blob drawn as a filled
%           ellipse of its mean colour at twice its standard deviation,
%           largest first.
%     Simg  double, rows x cols x planes: every labelled pixel painted in
%           its blob's colour.
%   Both start from the background: black for one plane, pure green
%   (0, 1, 0) for three.
%
%   A bad call raises the error spotpaint:badInput, whose message is the
%   reason and the usage line above.
%
%   Example
%     im = im2double(imread("examples/chelsea.ppm"));
%     [mvec, pvec, Limg] = spotscan(im, 0.16);
%     [Bimg, Simg] = spotpaint(Limg, mvec, pvec);
%     imwrite(Bimg, "chelsea-ellipses.png");
%
%   See also SPOTSCAN.

% Help text only: the function is the MEX plug-in of the same name beside
% this file (mex/spotpaint.cpp), which MATLAB and Octave call in its place.
error("spotpaint:notBuilt", "spotpaint: the MEX plug-in spotpaint.mex is not on the path");
