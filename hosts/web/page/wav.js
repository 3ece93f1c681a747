// WAV files of float or 16-bit integer samples: the page saves its renders
// with them and the browser build's tests make their inputs with them.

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
