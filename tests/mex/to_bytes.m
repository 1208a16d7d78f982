function b = to_bytes(v)
  % Picture values as the library writes them to a PGM/PPM file.
  b = mod(floor(v * 255.5), 256);
end
