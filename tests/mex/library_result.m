function r = library_result(im, dmax, cmin, amin, ic0)
  % What the library's detector gives for im (with ic0 as its ibuffer when
  % given), run in the helper program spot_dump: r.mvec, r.pvec, r.Limg
  % (uint32). amin is handed over as an integer.
  tool = getenv("SPOT_DUMP");
  if isempty(tool)
    error("library_result: SPOT_DUMP is not set");
  end
  base = tempname();
  files = {[base ".image"], [base ".result"], [base ".ibuffer"]};
  cleanup = onCleanup(@() remove_files(files));
  fid = fopen(files{1}, "wb");
  fwrite(fid, [size(im, 1), size(im, 2), size(im, 3)], "int32");
  fwrite(fid, im(:), "double");
  fclose(fid);
  cmd = sprintf("\"%s\" \"%s\" \"%s\" %.17g %.17g %d", tool, files{1}, files{2}, dmax, cmin, amin);
  if nargin > 4
    fid = fopen(files{3}, "wb");
    fwrite(fid, ic0(:), "uint32");
    fclose(fid);
    cmd = sprintf("%s \"%s\"", cmd, files{3});
  end
  [status, out] = system(cmd);
  if status != 0
    error("library_result: %s failed (%d): %s", tool, status, out);
  end
  fid = fopen(files{2}, "rb");
  head = fread(fid, 4, "int32")';
  [rows, cols, planes, m] = deal(head(1), head(2), head(3), head(4));
  r.mvec = reshape(fread(fid, 6 * m, "double"), 6, m);
  r.pvec = reshape(fread(fid, planes * m, "double"), planes, m);
  r.Limg = reshape(fread(fid, rows * cols, "uint32=>uint32"), rows, cols);
  fclose(fid);
end

function remove_files(files)
  for k = 1:numel(files)
    if exist(files{k}, "file")
      delete(files{k});
    end
  end
end
