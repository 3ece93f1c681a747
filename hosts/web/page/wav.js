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
