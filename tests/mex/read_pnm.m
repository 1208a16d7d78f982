function bytes = read_pnm(path)
  % The samples of a binary PGM (P5) or PPM (P6) file with 8-bit samples as
  % a rows x cols x planes double array of byte values 0..255.
  fid = fopen(path, "rb");
  if fid < 0
    error("read_pnm: cannot open %s", path);
  end
  raw = fread(fid, Inf, "uint8=>uint8")';
  fclose(fid);
  if numel(raw) < 3 || raw(1) != 'P' || (raw(2) != '5' && raw(2) != '6')
    error("read_pnm: %s is not a binary PGM or PPM file", path);
  end
  planes = 1 + 2 * (raw(2) == '6');
  pos = 3;
  fields = zeros(1, 3);  % width, height, maxval
  for k = 1:3
    while pos <= numel(raw) && (any(raw(pos) == [9 10 11 12 13 32]) || raw(pos) == '#')
      if raw(pos) == '#'
        while pos <= numel(raw) && raw(pos) != 10
          pos++;
        end
      end
      pos++;
    end
    start = pos;
    while pos <= numel(raw) && raw(pos) >= '0' && raw(pos) <= '9'
      pos++;
    end
    fields(k) = str2double(char(raw(start:pos - 1)));
  end
  pos++;  % the one white-space byte after maxval
  cols = fields(1);
  rows = fields(2);
  n = rows * cols * planes;
  if numel(raw) < pos + n - 1
    error("read_pnm: %s is truncated", path);
  end
  % The file holds rows top to bottom, each pixel's planes together.
  bytes = permute(reshape(double(raw(pos:pos + n - 1)), planes, cols, rows), [3 2 1]);
end
