// WAV files: the ones the page saves its renders in and the browser build's
// tests make their inputs with (float or 16-bit integer samples), the reading
// of one the user gives, and the rate a FLAC file says it has.

const sampleBytes = { double: 8, float: 4, pcm16: 2 };

// The bytes of a WAV file of 64-bit or 32-bit float ('double', 'float'; the
// samples exactly as given, beyond full scale too) or 16-bit integer
// ('pcm16') samples, from channels (arrays of samples) of equal length.
export function wavBytes(planes, rate, format = 'float') {
  const bytesPer = sampleBytes[format], channels = planes.length, frames = planes[0].length;
  const data = new DataView(new ArrayBuffer(44 + frames * channels * bytesPer));
  const text = (at, s) => { for (let k = 0; k < s.length; ++k) data.setUint8(at + k, s.charCodeAt(k)); };
  text(0, 'RIFF');
  data.setUint32(4, 36 + frames * channels * bytesPer, true);
  text(8, 'WAVEfmt ');
  data.setUint32(16, 16, true);
  data.setUint16(20, format === 'pcm16' ? 1 : 3, true);  // integer or IEEE float
  data.setUint16(22, channels, true);
  data.setUint32(24, rate, true);
  data.setUint32(28, rate * channels * bytesPer, true);
  data.setUint16(32, channels * bytesPer, true);
  data.setUint16(34, bytesPer * 8, true);
  text(36, 'data');
  data.setUint32(40, frames * channels * bytesPer, true);
  for (let i = 0, at = 44; i < frames; ++i)
    for (let c = 0; c < channels; ++c, at += bytesPer) {
      const v = planes[c][i];
      if (format === 'double') data.setFloat64(at, v, true);
      else if (format === 'float') data.setFloat32(at, v, true);
      else data.setInt16(at, Math.max(-32768, Math.min(32767, Math.round(v * 32768))), true);
    }
  return data.buffer;
}

// A WAV file of 32-bit float samples from an AudioBuffer, as a Blob.
export function wavBlob(buffer) {
  const planes = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
  return new Blob([wavBytes(planes, buffer.sampleRate)], { type: 'audio/wav' });
}

// A WAV file's rate and channels, read as libsndfile (and so the plusfx
// command) reads it: integers of 8 to 32 bits over 2^(bits-1) (8-bit ones
// offset by 128), floats of 32 or 64 bits as they are, the extensible
// format's subformat, any chunks between. The channels are arrays of
// `ArrayType` (the page's Float32Array, for Web Audio), at most `longest`
// seconds of them; `seconds` is the whole file's length. Null when the bytes
// are no WAV file of these kinds, which the browser may still decode; an
// Error for a WAV file that breaks off or states an impossible layout.
export function readWavBytes(bytes, ArrayType = Float32Array, longest = Infinity) {
  const view = new DataView(bytes instanceof ArrayBuffer ? bytes : bytes.buffer, bytes.byteOffset ?? 0, bytes.byteLength);
  const tag = (at, s) => at + 4 <= view.byteLength && [...s].every((ch, k) => view.getUint8(at + k) === ch.charCodeAt(0));
  if (!tag(0, 'RIFF') || !tag(8, 'WAVE')) return null;
  let fmt = null;
  for (let at = 12; at + 8 <= view.byteLength;) {
    const size = view.getUint32(at + 4, true), body = at + 8;
    if (tag(at, 'fmt ') && size >= 16 && body + 16 <= view.byteLength) {
      let code = view.getUint16(body, true);
      if (code === 0xfffe && size >= 40 && body + 26 <= view.byteLength) code = view.getUint16(body + 24, true);
      fmt = { code, channels: view.getUint16(body + 2, true), rate: view.getUint32(body + 4, true), bits: view.getUint16(body + 14, true) };
    } else if (tag(at, 'data')) {
      if (!fmt) throw new Error('the data comes before its format');
      return samples(view, body, Math.min(size, view.byteLength - body), fmt, ArrayType, longest);
    }
    at = body + size + (size & 1);
  }
  throw new Error('the file holds no data chunk');
}

function samples(view, at, size, { code, channels, rate, bits }, ArrayType, longest) {
  const float = code === 3 && (bits === 32 || bits === 64), integer = code === 1 && bits >= 8 && bits <= 32 && bits % 8 === 0;
  if (!float && !integer) return null;  // a compressed or unusual encoding: the browser's to decode
  if (channels < 1 || !(rate > 0)) throw new Error(`a format of ${channels} channels at ${rate} Hz`);
  const bytesPer = bits / 8, all = Math.floor(size / (bytesPer * channels)), scale = 2 ** (bits - 1);
  const frames = Math.min(all, Math.round(longest * rate));
  const read = float ? (bits === 32 ? p => view.getFloat32(p, true) : p => view.getFloat64(p, true))
             : bits === 8 ? p => (view.getUint8(p) - 128) / 128
             : bits === 16 ? p => view.getInt16(p, true) / scale
             : bits === 24 ? p => ((view.getUint8(p + 2) << 24 | view.getUint8(p + 1) << 16 | view.getUint8(p) << 8) >> 8) / scale
             : p => view.getInt32(p, true) / scale;
  const out = Array.from({ length: channels }, () => new ArrayType(frames));
  for (let i = 0, p = at; i < frames; ++i)
    for (let c = 0; c < channels; ++c, p += bytesPer) out[c][i] = read(p);
  return { rate, channels: out, seconds: all / rate };
}

// The sample rate of a FLAC file's STREAMINFO (20 bits from its 11th byte),
// or 0 for any other file.
export function flacRate(bytes) {
  const b = new Uint8Array(bytes);
  const flac = b.length >= 21 && b[0] === 0x66 && b[1] === 0x4c && b[2] === 0x61 && b[3] === 0x43;
  return flac ? (b[18] << 12) | (b[19] << 4) | (b[20] >> 4) : 0;
}
