% The shared photos through both plug-ins: spotscan gives exactly the
% library's mvec, pvec and Limg (the helper program and the reference dump),
% and spotpaint, written out as bytes, gives exactly the two pictures that
% spotfind writes for the photo.
shared = getenv("SPOT_SHARED_DIR");
if isempty(shared) || ! exist(fullfile(shared, "images"), "dir")
  printf("shared photos not present: skipped\n");
  return;
end

photos = [dir(fullfile(shared, "images", "*.ppm")); dir(fullfile(shared, "images", "*.pgm"))];
t_check(numel(photos) > 0, "no photo in %s", fullfile(shared, "images"));
tmp = tempname();
mkdir(tmp);
for k = 1:numel(photos)
  file = fullfile(shared, "images", photos(k).name);
  [~, name, ext] = fileparts(photos(k).name);
  im = read_image(file);

  [m, p, L] = spotscan(im, 0.16);
  printf("%s: %d blobs\n", name, columns(m));
  lib = library_result(im, 0.16, 0.5, 20);
  t_check(isequal(m, lib.mvec), "%s: mvec differs from the library's", name);
  t_check(isequal(p, lib.pvec), "%s: pvec differs from the library's", name);
  t_check(isequal(L, lib.Limg), "%s: Limg differs from the library's", name);

  dump_file = fullfile(shared, "reference", name, "dump.json");
  if exist(dump_file, "file")
    ref = read_dump(dump_file);
    t_check(isequal(size(m), size(ref.mvec)), "%s: %d blobs, the reference has %d", name,
            columns(m), columns(ref.mvec));
    t_check(isequal(m, ref.mvec), "%s: mvec differs from the reference", name);
    t_check(isequal(p, ref.pvec), "%s: pvec differs from the reference", name);
    t_check(isequal(L, ref.Limg), "%s: Limg differs from the reference", name);
  end

  ellipses = fullfile(tmp, ["ellipses" ext]);
  labels = fullfile(tmp, ["labels" ext]);
  [status, out] = system(sprintf("\"%s\" \"%s\" \"%s\" \"%s\"", getenv("SPOTFIND"), file,
                                 ellipses, labels));
  if ! t_check(status == 0, "%s: spotfind failed (%d): %s", name, status, out)
    continue;
  end
  [B, S] = spotpaint(L, m, p);
  t_check(isequal(to_bytes(B), read_pnm(ellipses)), "%s: Bimg is not spotfind's ellipse picture", name);
  t_check(isequal(to_bytes(S), read_pnm(labels)), "%s: Simg is not spotfind's label picture", name);
end
confirm_recursive_rmdir(false, "local");
rmdir(tmp, "s");

t_done("photos");
