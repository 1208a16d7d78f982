% The detector's log goes to standard output by default (it is C stdio, not
% MATLAB's output, so a child Octave shows it); SPOTFIND_QUIET=1 silences it.
octave = getenv("SPOT_OCTAVE");
code = sprintf(["addpath('%s'); [m, p] = spotscan(rand(20, 30), 0.1);" ...
                " printf('done %%d\\n', columns(m));"], getenv("SPOT_MEX_DIR"));
run_with = @(setting) system(sprintf("env %s %s --no-gui --no-window-system --norc --quiet --no-history --eval \"%s\"",
                                     setting, octave, code));

[status, loud] = run_with("-u SPOTFIND_QUIET");
lines = strsplit(regexprep(loud, '\n$', ''), "\n");
t_check(status == 0, "default: exit status %d", status);
t_check(numel(lines) == 13 && strcmp(lines{1}, "setting 20x30 ibuffer to ones.")
        && strncmp(lines{2}, "sbinfilt_pyramid: nsc=6  dmax=0.1 cmin=0.5", 42)
        && strncmp(lines{end}, "done ", 5),
        "default: not the twelve log lines and the result:\n%s", loud);
[status, zero] = run_with("SPOTFIND_QUIET=0");
t_check(status == 0 && numel(strsplit(regexprep(zero, '\n$', ''), "\n")) == 13,
        "SPOTFIND_QUIET=0: the log should stay:\n%s", zero);
[status, quiet] = run_with("SPOTFIND_QUIET=1");
t_check(status == 0, "SPOTFIND_QUIET=1: exit status %d", status);
t_check_text(quiet, [lines{end} "\n"], "SPOTFIND_QUIET=1: printed");

t_done("quiet");
