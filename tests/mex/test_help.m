% help spotscan and help spotpaint print the help files beside the plug-ins:
% the call forms, the arguments, the outputs and an example; the example runs.
scan = {"Usage: [<mvec>,<pvec>[,<Limg>]]=spotscan(<im0>,[<ic0>,]<dmax>[,<cmin>][,<amin>])", ...
        "[mvec, pvec, Limg] = spotscan(im0, ic0, dmax, cmin, amin)", ...
        "im0   double, rows x cols", "ic0   uint32, rows x cols", "mvec  double, 6 x N", ...
        "Limg  uint32, rows x cols", "SPOTFIND_QUIET=1", "spotscan:badInput", "Example"};
paint = {"Usage: [<Bimg>,[,<Simg>]]=spotpaint(<Limg>,<mvec>,<pvec>)", ...
         "[Bimg, Simg] = spotpaint(Limg, mvec, pvec)", "Limg  uint32, rows x cols", ...
         "Bimg  double, rows x cols x planes", "spotpaint:badInput", "Example"};
pages = {"spotscan", scan; "spotpaint", paint};
for k = 1:rows(pages)
  [name, wanted] = pages{k, :};
  text = evalc(sprintf("help %s", name));
  for j = 1:numel(wanted)
    t_check(! isempty(strfind(text, wanted{j})), "help %s lacks \"%s\":\n%s", name, wanted{j}, text);
  end
  % The plug-in is what runs, not the help file.
  t_check(! isempty(regexp(which(name), "\\.mex$", "once")), "%s is %s, not the plug-in", name,
          which(name));
end

% The example of help spotscan, from the repository's root, without the log.
root = fileparts(fileparts(fileparts(mfilename("fullpath"))));
old_dir = cd(root);
setenv("SPOTFIND_QUIET", "1");
text = evalc("help spotscan");
example = regexp(text, "Example\\n(.*?)\\n\\s*\\n", "tokens", "once"){1};
example = regexprep(example, "imshow\\(Bimg\\);", "");
printed = evalc(example);
t_check_text(printed, "119 blobs\n", "the example of help spotscan");
unsetenv("SPOTFIND_QUIET");
cd(old_dir);

t_done("help");
