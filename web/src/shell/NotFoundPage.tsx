import { RotateCw, TriangleAlert, Undo2 } from 'lucide-react';
import { motion, useMotionValue, useSpring, useTransform } from 'motion/react';
import { useNavigate } from 'react-router';
import { requestPageTransition } from '../lib/events';
import { useRafRelativePointer } from '../lib/pointer';

export function NotFoundPage() {
  const navigate = useNavigate();
  const px = useMotionValue(0);
  const py = useMotionValue(0);
  const { onPointerMove, reset } = useRafRelativePointer(px, py, { centered: true });
  const spring = { stiffness: 100, damping: 30 };
  const rotateY = useSpring(useTransform(px, [-300, 300], [-15, 15], { clamp: true }), spring);
  const rotateX = useSpring(useTransform(py, [-300, 300], [15, -15], { clamp: true }), spring);
  const glowX = useSpring(useTransform(px, [-300, 300], [-50, 50], { clamp: true }), spring);
  const glowY = useSpring(useTransform(py, [-300, 300], [-50, 50], { clamp: true }), spring);
  // Depth without a 3D context: nearer layers drift further with the pointer.
  const nearX = useSpring(useTransform(px, [-300, 300], [-14, 14], { clamp: true }), spring);
  const nearY = useSpring(useTransform(py, [-300, 300], [-10, 10], { clamp: true }), spring);
  const midX = useTransform(nearX, (v) => v * 0.55);
  const midY = useTransform(nearY, (v) => v * 0.55);

  return (
    <section className="page not-found" data-page="not-found" onPointerMove={onPointerMove} onPointerLeave={reset}>
      <motion.div className="nf-glow" style={{ x: glowX, y: glowY }} aria-hidden="true" />
      <motion.div className="nf-card" style={{ rotateX, rotateY, transformPerspective: 900 }}>
        <motion.div className="nf-code" style={{ x: nearX, y: nearY }}>
          404
        </motion.div>
        <motion.div className="nf-title" style={{ x: midX, y: midY }}>
          <TriangleAlert size={20} />
          <span>VOID DETECTED</span>
        </motion.div>
        <p className="nf-state">System State: Disconnected</p>
        <p className="nf-text">
          The neural pathway you followed has been <mark>de-indexed</mark>. The requested data segment is currently unreachable.
        </p>
        <motion.div className="nf-actions" style={{ x: midX, y: midY }}>
          <button type="button" className="btn primary" onClick={() => requestPageTransition('/') || navigate('/')}>
            <Undo2 size={15} /> Secure Return
          </button>
          <button type="button" className="btn ghost" onClick={() => window.location.reload()}>
            <RotateCw size={15} /> Re-Sync
          </button>
        </motion.div>
      </motion.div>
      <p className="nf-caption" aria-hidden="true">
        ERR_SEGMENT_UNMAPPED · 0x0000404 · VLM-ROUTER
      </p>
    </section>
  );
}
