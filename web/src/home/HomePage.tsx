import { LaunchConsoleBlock } from './LaunchConsoleBlock';
import { PlayPanel } from './PlayPanel';

export function HomePage() {
  return (
    <section className="page home-page" data-page="home">
      <LaunchConsoleBlock />
      <PlayPanel />
    </section>
  );
}
