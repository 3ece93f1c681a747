// WAV files: the one a render downloads, and the rate a file says it has.

// A WAV file of 32-bit float samples from an AudioBuffer, as a Blob: the
// samples exactly as rendered, beyond full scale too.
export function wavBlob(buffer) {
  const channels = buffer.numberOfChannels, frames = buffer.length;
  const data = new DataView(new ArrayBuffer(44 + frames * channels * 4));
  const text = (at, s) => { for (let k = 0; k < s.length; ++k) data.setUint8(at + k, s.charCodeAt(k)); };
  text(0, 'RIFF');
  data.setUint32(4, 36 + frames * channels * 4, true);
  text(8, 'WAVEfmt ');
  data.setUint32(16, 16, true);
  data.setUint16(20, 3, true);  // IEEE float
  data.setUint16(22, channels, true);
  data.setUint32(24, buffer.sampleRate, true);
  data.setUint32(28, buffer.sampleRate * channels * 4, true);
  data.setUint16(32, channels * 4, true);
  data.setUint16(34, 32, true);
  text(36, 'data');
  data.setUint32(40, frames * channels * 4, true);
  const planes = Array.from({ length: channels }, (_, c) => buffer.getChannelData(c));
  for (let i = 0, at = 44; i < frames; ++i)
    for (let c = 0; c < channels; ++c, at += 4) data.setFloat32(at, planes[c][i], true);
  return new Blob([data.buffer], { type: 'audio/wav' });
}

// The sample rate a WAV or FLAC file's header gives, or 0 for any other file
// (which the browser then decodes at a rate of the page's choosing).
export function fileRate(bytes) {
  const b = new Uint8Array(bytes), view = new DataView(bytes);
  const tag = (at, s) => [...s].every((ch, k) => b[at + k] === ch.charCodeAt(0));
  if (b.length >= 12 && tag(0, 'RIFF') && tag(8, 'WAVE')) {
    for (let at = 12; at + 8 <= b.length;) {
      const size = view.getUint32(at + 4, true);
      if (tag(at, 'fmt ') && at + 16 <= b.length) return view.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
    return 0;
  }
  // FLAC: "fLaC", then the STREAMINFO block, whose rate is 20 bits from its 11th byte.
  if (b.length >= 21 && tag(0, 'fLaC')) return (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
  return 0;
}
