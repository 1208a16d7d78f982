function im = read_image(path)
  % A PGM/PPM photo as the detector sees it: each byte times the double
  % nearest to 1/255 (a multiplication, as the library's reader does).
  im = read_pnm(path) * 0.00392156862745098;
end
